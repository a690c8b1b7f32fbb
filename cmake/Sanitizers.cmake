# Sanitizer builds. ASAN covers AddressSanitizer and UndefinedBehaviorSanitizer together; TSAN is
# separate because the two cannot be combined. FUZZ adds libFuzzer instrumentation (clang only).
if(VELMORA_ASAN AND VELMORA_TSAN)
  message(FATAL_ERROR "VELMORA_ASAN and VELMORA_TSAN cannot be combined")
endif()

if(VELMORA_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELMORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
