# The tool check of the test scripts (sourced).

# need_tools <tool>...: ends the calling script as skipped (status 77, the
# tests' SKIP_RETURN_CODE) when one of the tools is not installed. cupsd and
# lpadmin live in /usr/sbin, which a user's PATH may leave out.
need_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
}
