# Per-target compile settings. Flags are never set globally so that numeric and
# per-instruction-set targets can add their own on top.

# Warnings every target of ours builds clean with.
function(qn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# Numeric code: results must not depend on the compiler fusing multiply and add.
function(qn_numeric target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

# A library of ours: warnings plus sanitizers when they are on.
function(qn_library target)
  qn_warnings(${target})
  qn_sanitize(${target})
  qn_fuzz_instrument(${target})
endfunction()
