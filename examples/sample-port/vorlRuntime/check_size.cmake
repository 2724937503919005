# A built game is at least 1 MiB: that is how vorl_build tells it from the
# placeholder that stands in its place before the first build.
file(SIZE "${RUNNER}" size)
if(size LESS 1048576)
  file(REMOVE "${RUNNER}")
  message(FATAL_ERROR "${RUNNER} is only ${size} bytes; a built game must be at least 1 MiB (is static linking available?)")
endif()
