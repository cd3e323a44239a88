# SPDX-License-Identifier: MIT
# Warnings and sanitizers per target, so third-party code is never affected.
function(quilbe_target target)
  # C++ only: the one C file is generated protocol glue.
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor -Wconversion
                                -Wno-sign-conversion>)
  if(QUILBE_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
endfunction()

if(QUILBE_SANITIZE)
  add_compile_options(-fsanitize=${QUILBE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(MINGW)
    # mingw-w64 has no sanitizer runtime: undefined behaviour traps instead,
    # and nothing is linked for it.
    add_compile_options(-fsanitize-undefined-trap-on-error)
  else()
    add_link_options(-fsanitize=${QUILBE_SANITIZE})
  endif()
endif()
