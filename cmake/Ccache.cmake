# Use ccache when it is installed; rebuilds of unchanged sources then cost almost nothing.
find_program(QN_CCACHE ccache)
if(QN_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QN_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QN_CCACHE})
endif()
