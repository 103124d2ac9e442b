# clang's thread-safety analysis (platform/base/thread_annotations.h): on in every clang build, so
# that a lock taken or a guarded field touched the wrong way is a warning there, and an error
# with ADDONS_WERROR (tools/test builds the tree so in build/thread-safety). gcc has no such
# analysis; the annotations compile to nothing there.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()
