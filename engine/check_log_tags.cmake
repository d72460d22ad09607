# Log tags name what wrote the line. A message that starts with a tag ("start_scan: Can't open
# ...") passes it either as the argument of a leading "%s: " or spelled out in the text; the
# tag must be a function of the engine (for Class::method, the method), or one of the
# subsystem names below, so that a reader of a log finds the code by searching for it.
#   cmake -DLV_ENGINE_DIR=<engine folder> -P check_log_tags.cmake
# The check reads the log calls written on one line or with the tag on the next; tags handed
# through helpers (archive_fail, catdb_trace_db ...) are not followed.
set(LV_LOG_SUBSYSTEMS clone gap)

function(lv_check_log_tags engine_dir)
  file(GLOB_RECURSE files ${engine_dir}/*.cpp ${engine_dir}/*.h)
  set(defined "")
  set(tagged "")
  foreach(f IN LISTS files)
    file(READ ${f} text)
    # Brackets and semicolons would split the text into list items: only names matter here.
    string(REGEX REPLACE "[][;]" " " text "${text}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ ]*\\(" calls "${text}")
    foreach(c IN LISTS calls)
      string(REGEX REPLACE "[ (]" "" c "${c}")
      list(APPEND defined ${c})
    endforeach()
    file(RELATIVE_PATH rel ${engine_dir} ${f})
    string(REGEX MATCHALL
           "(print_message|print_message_errno|trace_report)\\(\"%s: [^\"\n]*\",[ \t\r\n]*\"[A-Za-z_:][A-Za-z0-9_:]*\""
           passed "${text}")
    foreach(p IN LISTS passed)
      string(REGEX REPLACE ".*\"([A-Za-z_:][A-Za-z0-9_:]*)\"$" "\\1" tag "${p}")
      list(APPEND tagged "${tag}@${rel}")
    endforeach()
    string(REGEX MATCHALL "(print_message|print_message_errno|trace_report)\\(\"[a-z_][A-Za-z0-9_:]*: "
           spelled "${text}")
    foreach(p IN LISTS spelled)
      string(REGEX REPLACE ".*\\(\"([A-Za-z0-9_:]*): $" "\\1" tag "${p}")
      list(APPEND tagged "${tag}@${rel}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES defined)
  set(unknown "")
  foreach(t IN LISTS tagged)
    string(REGEX REPLACE "@.*" "" tag "${t}")
    string(REGEX REPLACE ".*::" "" name "${tag}")
    list(FIND defined "${name}" found)
    list(FIND LV_LOG_SUBSYSTEMS "${tag}" subsystem)
    if(found EQUAL -1 AND subsystem EQUAL -1)
      string(REPLACE "@" " in engine/" t "${t}")
      string(APPEND unknown "\n  ${t}")
    endif()
  endforeach()
  if(unknown)
    message(FATAL_ERROR "Log tags that name no function of the engine:${unknown}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  lv_check_log_tags(${LV_ENGINE_DIR})
endif()
