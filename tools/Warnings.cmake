# The warnings every target of this tree is compiled with: qv_warnings, linked (PRIVATE) by each
# library and program of ours, so that a project which takes one of them in, or a library of
# others built beside them, keeps its own warnings.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wno-unused-parameter>)
