# The compiler cache is keyed on paths relative to the checkout, so a fresh
# clone in another folder (as CI makes) reuses what an earlier build compiled.
# Debug information then names files relative to the build folder, which gdb
# run from there still finds.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD"
  export CCACHE_NOHASHDIR=1
  # Four configurations of every source (normal, two sanitizers, fuzzing)
  # outgrow ccache's default 5 GB.
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  # Precompiled headers pass through the cache only with these allowances:
  # the cache hashes the precompiled file itself, which holds those macros.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi
