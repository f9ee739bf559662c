# Warnings for the project's own code. Every snprintf result is checked,
# so -Wformat-truncation=2 would only flag the checked calls.
set(PELLUXD_WARNINGS -Wall -Wextra -Werror -Wshadow -Wsign-compare -Wformat=2)

# What every target of the server itself is built with: the warnings, and
# neither exceptions nor run-time type information (nothing uses them, and
# their tables would only take room in the binary). And 64-bit file sizes
# and times on the 32-bit target too (log times past 2038): public, since
# the headers' types depend on them, so whatever links a library agrees.
function(pelluxd_own_code target)
  target_compile_options(${target} PRIVATE ${PELLUXD_WARNINGS} -fno-exceptions -fno-rtti)
  target_compile_definitions(${target} PUBLIC _FILE_OFFSET_BITS=64 _TIME_BITS=64 _GNU_SOURCE)
endfunction()
