# Warnings are errors everywhere in the project's own code.
add_compile_options(-Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Our interfaces have virtual methods and no virtual destructor by design (COM).
  add_compile_options(-Wno-non-virtual-dtor)
endif()
