# SPDX-License-Identifier: MIT
# cmake -DGZIP=<gzip> -DIN=<file> -DOUT=<file.gz> -P gzip_file.cmake
# -9n as Debian compresses documentation: no name or time stamp in the
# archive, so the same input always gives the same bytes.
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "gzip ${IN} failed: ${_rc}")
endif()
