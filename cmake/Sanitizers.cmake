# AddressSanitizer + UndefinedBehaviorSanitizer for every target of ours when QN_SANITIZE is on;
# ThreadSanitizer when QN_TSAN is on. The two cannot share a process.
if(QN_SANITIZE AND QN_TSAN)
  message(FATAL_ERROR "QN_SANITIZE and QN_TSAN exclude each other: use separate build directories")
endif()
function(qn_sanitize target)
  if(QN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(QN_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# With QN_FUZZ every target of ours carries the fuzzer's coverage instrumentation; only the fuzz
# binaries themselves link libFuzzer's main.
if(QN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QN_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
function(qn_fuzz_instrument target)
  if(QN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
