# Writes the source that defines the build identity from the source tree's
# revision; run at every build, it rewrites the file only when the revision has
# changed. Inputs: QC_SOURCE_DIR, QC_TEMPLATE, QC_OUTPUT.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${QC_SOURCE_DIR}
  OUTPUT_VARIABLE QC_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# CMake's regular expressions have no {n}: the characters and the length are
# checked apart.
string(LENGTH "${QC_BUILD_ID}" QC_BUILD_ID_LENGTH)
if(NOT QC_BUILD_ID MATCHES "^[0-9a-f]+$" OR NOT QC_BUILD_ID_LENGTH EQUAL 40)
  set(QC_BUILD_ID "0000000000000000000000000000000000000000")
endif()
configure_file(${QC_TEMPLATE} ${QC_OUTPUT} @ONLY)
