# SPDX-License-Identifier: MIT
# VELMORA_SANITIZE selects one sanitizer build:
#   address - AddressSanitizer and UndefinedBehaviorSanitizer, any report is fatal
#   thread  - ThreadSanitizer
if(VELMORA_SANITIZE STREQUAL "address")
  set(VELMORA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VELMORA_SANITIZE STREQUAL "thread")
  set(VELMORA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELMORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORA_SANITIZE must be empty, address or thread (got '${VELMORA_SANITIZE}')")
endif()
if(VELMORA_SANITIZER_FLAGS)
  add_compile_options(${VELMORA_SANITIZER_FLAGS})
  add_link_options(${VELMORA_SANITIZER_FLAGS})
endif()

# Takes the sanitizer flags back out of the calling directory (and the
# directories below it), for code that is loaded into unsanitized programs:
# there a sanitizer runtime cannot come first in the library list.
function(velmora_strip_sanitizer_flags)
  if(NOT VELMORA_SANITIZER_FLAGS)
    return()
  endif()
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_directory_property(_opts ${_prop})
    list(REMOVE_ITEM _opts ${VELMORA_SANITIZER_FLAGS})
    set_directory_properties(PROPERTIES ${_prop} "${_opts}")
  endforeach()
endfunction()

# The same for one target, whose options came from its directory.
function(velmora_strip_target_sanitizer_flags target)
  if(NOT VELMORA_SANITIZER_FLAGS)
    return()
  endif()
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${target} ${_prop})
    if(_opts)
      list(REMOVE_ITEM _opts ${VELMORA_SANITIZER_FLAGS})
      set_target_properties(${target} PROPERTIES ${_prop} "${_opts}")
    endif()
  endforeach()
endfunction()
