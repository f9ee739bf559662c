# Warnings for the project's own code. Every snprintf result is checked,
# so -Wformat-truncation=2 would only flag the checked calls.
set(PELLUXD_WARNINGS -Wall -Wextra -Werror -Wshadow -Wsign-compare -Wformat=2)
