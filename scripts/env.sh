# Sourced by the other scripts: the checkout root and the compiler cache settings
# that let a fresh clone in another folder reuse earlier compilations.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
jobs="${VEKO_JOBS:-$(nproc)}"
