# AddressSanitizer + UndefinedBehaviorSanitizer for every target of ours when QN_SANITIZE is on.
function(qn_sanitize target)
  if(QN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()
