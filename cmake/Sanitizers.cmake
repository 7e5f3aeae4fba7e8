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
