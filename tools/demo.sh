#!/usr/bin/env bash
# Sets up a fresh machine and runs the package's demo workflow: installs
# what is missing, installs the package from this checkout, runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh --imports SingleCellExperiment S4Vectors scuttle SeuratObject
R CMD INSTALL --no-multiarch . >/dev/null
Rscript -e 'demo("workflow", package = "Tolvane", ask = FALSE, echo = FALSE)'
