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
  add_link_options(-fsanitize=${QUILBE_SANITIZE})
endif()
