# Warnings for the project's own code. Every snprintf result is checked,
# so -Wformat-truncation=2 would only flag the checked calls.
set(PELLUXD_WARNINGS -Wall -Wextra -Werror -Wshadow -Wsign-compare -Wformat=2)

# What every target of the server itself is built with: the warnings, and
# neither exceptions nor run-time type information (nothing uses them, and
# their tables would only take room in the binary).
function(pelluxd_own_code target)
  target_compile_options(${target} PRIVATE ${PELLUXD_WARNINGS} -fno-exceptions -fno-rtti)
endfunction()
