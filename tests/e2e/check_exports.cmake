# Checks the export and import tables of the built DLL, read with objdump -p:
#   - exactly the eight functions, undecorated, each at its fixed ordinal;
#   - only Windows system DLLs imported (no compiler runtime DLLs: the image is linked statically).
# Run as: cmake -DOBJDUMP=<objdump> -DDLL=<quilbrexAds.dll> -P check_exports.cmake
# With -DIMPORTS_ONLY=ON only the imports of the image named by DLL (any .exe or .dll) are checked.
cmake_minimum_required(VERSION 3.20)
set(expected_exports
  1 getLastErrorDB
  2 CloseDB
  3 CopyDB
  4 ExecDB
  5 SelectDB
  6 InitDB
  7 SetAllServerTypes
  8 InitDll)
# Lower case; a DLL outside this list is reported, so a new system import is a conscious choice.
set(system_dlls kernel32.dll msvcrt.dll user32.dll ws2_32.dll advapi32.dll version.dll
    shell32.dll ole32.dll oleaut32.dll gdi32.dll ntdll.dll bcrypt.dll shlwapi.dll)

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(problems "")
set(base "")
set(in_names OFF)
set(found_exports "")
set(imports "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Ordinal Base[ \t]+([0-9]+)")
    set(base ${CMAKE_MATCH_1})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]+\\[ *([0-9]+)\\] (.+)$")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND found_exports "${ordinal}:${CMAKE_MATCH_2}")
  elseif(in_names AND NOT line MATCHES "^[ \t]*$")
    set(in_names OFF)
  endif()
  if(line MATCHES "DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    list(APPEND imports "${dll}")
  endif()
endforeach()

if(NOT IMPORTS_ONLY)
  if(base STREQUAL "")
    list(APPEND problems "no export table")
  endif()
  set(wanted "")
  list(LENGTH expected_exports n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET expected_exports ${i} ordinal)
    list(GET expected_exports ${j} name)
    list(APPEND wanted "${ordinal}:${name}")
    if(NOT "${ordinal}:${name}" IN_LIST found_exports)
      list(APPEND problems "missing export ${name} at ordinal ${ordinal}")
    endif()
  endforeach()
  foreach(entry IN LISTS found_exports)
    if(NOT entry IN_LIST wanted)
      list(APPEND problems "unexpected export ${entry} (ordinal:name)")
    endif()
  endforeach()
endif()

if(imports STREQUAL "")
  list(APPEND problems "no import table")
endif()
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "^(libgcc|libstdc\\+\\+|libwinpthread)")
    list(APPEND problems "imports the compiler runtime DLL ${dll}")
  elseif(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND problems "imports ${dll}, which is not a Windows system DLL")
  endif()
endforeach()

string(REPLACE ";" ", " shown_exports "${found_exports}")
string(REPLACE ";" ", " shown_imports "${imports}")
message(STATUS "exports (ordinal:name): ${shown_exports}")
message(STATUS "imports: ${shown_imports}")
if(problems)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
