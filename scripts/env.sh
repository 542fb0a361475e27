# Shared paths of the scripts; sourced, not run.
VARNIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Third-party builds live outside the tracked tree, cached by version.
VARNIX_THIRD_PARTY=${VARNIX_THIRD_PARTY:-${XDG_CACHE_HOME:-$HOME/.cache}/varnix/third_party}
VARNIX_OUT=${VARNIX_OUT:-$VARNIX_ROOT/out}
IMGUI_VERSION=1.90.1
export VARNIX_ROOT VARNIX_THIRD_PARTY VARNIX_OUT IMGUI_VERSION
