# Checks cmake/build_info.cmake: the checkout's commit or 40 zeros outside a
# checkout, an RFC 3339 UTC time, and no rewrite while the commit stays.
#
#   cmake -DSOURCE_DIR=<checkout> -DWORK=<empty folder> -P build_info_test.cmake
file(MAKE_DIRECTORY ${WORK}/plain)

function(stamp source out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUT=${out}
            -P ${CMAKE_CURRENT_LIST_DIR}/build_info.cmake
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "build_info.cmake failed for ${source}")
  endif()
endfunction()

function(expect out commit_pattern)
  file(READ ${out} text)
  if(NOT text MATCHES "kBuildCommit\\[\\] = \"${commit_pattern}\"")
    message(FATAL_ERROR "commit in ${out}:\n${text}")
  endif()
  if(NOT text MATCHES "kBuildTime\\[\\] = \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z\"")
    message(FATAL_ERROR "time in ${out}:\n${text}")
  endif()
endfunction()

string(REPEAT "0" 40 zeros)
stamp(${WORK}/plain ${WORK}/plain.cc)
expect(${WORK}/plain.cc ${zeros})

string(REPEAT "[0-9a-f]" 40 hex)
stamp(${SOURCE_DIR} ${WORK}/checkout.cc)
expect(${WORK}/checkout.cc ${hex})

# Same commit: the file is left as it is.
file(READ ${WORK}/checkout.cc before)
file(WRITE ${WORK}/checkout.cc "${before}// kept\n")
stamp(${SOURCE_DIR} ${WORK}/checkout.cc)
file(READ ${WORK}/checkout.cc after)
if(NOT after STREQUAL "${before}// kept\n")
  message(FATAL_ERROR "rewritten for the same commit")
endif()
