# Warnings are errors everywhere in the project's own code.
add_compile_options(-Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Our interfaces have virtual methods and no virtual destructor by design (COM).
  add_compile_options(-Wno-non-virtual-dtor)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports overlapping copies inside std::string's own operator+ (a known false
  # alarm of its -Wrestrict); it stays a warning there instead of stopping the build.
  add_compile_options(-Wno-error=restrict)
endif()
