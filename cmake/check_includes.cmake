# Checks every #include of the native sources against the folder layering:
#  - no include path has a ".." component or is absolute (either would reach a
#    folder past the include root of the library, which holds only its own and
#    the lower folders);
#  - a file in src/<folder>/ includes only folders its library sees, so a header
#    that no file of its own folder compiles cannot point upward either.
# Prints one line per refused include and fails when there is any.
# Inputs: QC_CHECK_ROOT (the tree to check: its src, tests, bench, fuzz and tools
# folders), QC_LAYER_MAP (written by cmake/subsystems.cmake: the folders each
# src folder sees).
cmake_minimum_required(VERSION 3.25)
include(${QC_LAYER_MAP})

set(sources)
foreach(dir src tests bench fuzz tools)
  file(GLOB_RECURSE found LIST_DIRECTORIES false
    ${QC_CHECK_ROOT}/${dir}/*.cpp ${QC_CHECK_ROOT}/${dir}/*.cc ${QC_CHECK_ROOT}/${dir}/*.hpp
    ${QC_CHECK_ROOT}/${dir}/*.h ${QC_CHECK_ROOT}/${dir}/*.in)
  list(APPEND sources ${found})
endforeach()
list(SORT sources)

set(refused 0)
foreach(file ${sources})
  file(RELATIVE_PATH name ${QC_CHECK_ROOT} ${file})
  set(visible)
  if(name MATCHES "^src/([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
    if(NOT DEFINED QC_VISIBLE_FOLDERS_${folder})
      message("${name}: src/${folder}/ is no library's folder (cmake/subsystems.cmake)")
      math(EXPR refused "${refused} + 1")
      continue()
    endif()
    set(visible ${QC_VISIBLE_FOLDERS_${folder}})
  endif()

  file(STRINGS ${file} includes ENCODING UTF-8 REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    set(reason)
    if(target MATCHES "(^|/)\\.\\.(/|$)")
      set(reason "\"..\" in an include path")
    elseif(target MATCHES "^/")
      set(reason "an absolute include path")
    elseif(visible AND target MATCHES "^([^/]+)/")
      set(top ${CMAKE_MATCH_1})
      if(DEFINED QC_VISIBLE_FOLDERS_${top} AND NOT top IN_LIST visible)
        set(reason "src/${folder}/ does not see ${top}/")
      endif()
    endif()
    if(reason)
      # The line number, for the message only.
      file(READ ${file} text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks line_number)
      math(EXPR line_number "${line_number} + 1")
      message("${name}:${line_number}: #include \"${target}\": ${reason}")
      math(EXPR refused "${refused} + 1")
    endif()
  endforeach()
endforeach()

if(refused GREATER 0)
  message(FATAL_ERROR "${refused} include(s) refused; each library sees only its own folder and those below it (README, Layout).")
endif()
list(LENGTH sources checked)
message("${checked} files checked")
