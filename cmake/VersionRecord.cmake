# SPDX-License-Identifier: MIT
# The program's version record: one place for the fields that the executable
# embeds and that the desktop entry, AppStream metadata and package repeat.
# The version lives once, in project(); the record gives it in its two forms.
set(QUILBE_FILE_VERSION "${PROJECT_VERSION}")
set(QUILBE_PRODUCT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(QUILBE_FILE_DESCRIPTION "Quilbe ")
set(QUILBE_INTERNAL_NAME "Quilbe")
set(QUILBE_PRODUCT_NAME "quilbe")
set(QUILBE_ORIGINAL_FILENAME "quilbe.exe")
set(QUILBE_COMMENTS "Nur für Zahlen von 0 bis 9 und Buchstaben von a bis z und A bis Z.Momentan funktionieren keine Sonderzeichen.")
set(QUILBE_LEGAL_TRADEMARKS "")
set(QUILBE_COMPANY_NAME "Quilbe-Projekt")
set(QUILBE_LEGAL_COPYRIGHT "Copyright 2026 Quilbe-Projekt, MIT-Lizenz")
set(QUILBE_LANGUAGE "0407")
set(QUILBE_CODEPAGE "1252")
set(QUILBE_APP_TITLE "Quilbe in Arbeit")

# The record embedded in the executable is in the code page it declares
# (1252), not in UTF-8: each German letter becomes its single byte, written as
# a C escape that ends its literal (so a following letter cannot extend it).
# Any other non-ASCII character stops the configuration.
function(quilbe_cp1252_literal out text)
  foreach(pair "ä;E4" "ö;F6" "ü;FC" "Ä;C4" "Ö;D6" "Ü;DC" "ß;DF")
    list(GET pair 0 letter)
    list(GET pair 1 byte)
    string(REPLACE "${letter}" "\\x${byte}\" \"" text "${text}")
  endforeach()
  string(HEX "${text}" hex)
  string(REGEX MATCHALL ".." bytes "${hex}")
  foreach(b IN LISTS bytes)
    if(b MATCHES "^[89a-f]")
      message(FATAL_ERROR "No code page 1252 form known for a character of: ${text}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(field FILE_VERSION PRODUCT_VERSION FILE_DESCRIPTION INTERNAL_NAME PRODUCT_NAME
              ORIGINAL_FILENAME COMMENTS LEGAL_TRADEMARKS COMPANY_NAME LEGAL_COPYRIGHT)
  quilbe_cp1252_literal(QUILBE_${field}_1252 "${QUILBE_${field}}")
endforeach()
