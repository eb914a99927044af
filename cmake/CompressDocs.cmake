# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack on its staging tree. Debian keeps manual pages, and documents of more than 4 KB,
# gzipped; -n leaves out the name and time stamp, so a rebuilt package has the same bytes.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man1/*.1")
file(GLOB_RECURSE docs "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/tinyburn/README.md")
foreach(file IN LISTS pages docs)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${status}")
  endif()
endforeach()
