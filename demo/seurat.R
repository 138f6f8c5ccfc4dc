# A Seurat object that keeps its folvex record and processing log in its
# misc slot through a subset and a save.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SeuratObject)
})

set.seed(11)
counts <- matrix(rpois(800 * 300, 1), 800, 300,
                 dimnames = list(sprintf("gene%03d", 1:800),
                                 sprintf("cell%03d", 1:300)))
dir <- file.path(tempdir(), "tolvane-seurat")
dir.create(dir, showWarnings = FALSE)

obj <- CreateSeuratObject(counts = counts, project = "immune-atlas")
Misc(obj, "folvex") <- build_folvex(
  "blood_h3", file.path(dir, "blood_h3.rds"), species = "human",
  tissue = "blood", project = "immune-atlas"
)
Misc(obj, "processing_log") <- append_log_entry(
  list(), build_log_entry("create", ncol(obj), nrow(obj),
                          list(source = "simulated"))
)

# Keep cells with at least 750 counts, as a new object with its own record.
keep <- colnames(obj)[obj$nCount_RNA >= 750]
sub <- subset(obj, cells = keep)
child <- derive_folvex(Misc(obj, "folvex"), "blood_h3_filtered",
                       file.path(dir, "blood_h3_filtered.rds"))
sub@misc$folvex <- child
sub@misc$processing_log <- append_log_entry(
  Misc(obj, "processing_log"),
  build_log_entry("filter", ncol(sub), nrow(sub), list(min_counts = 750))
)
obj@misc$folvex <- register_child(Misc(obj, "folvex"), child)

saveRDS(obj, Misc(obj, "folvex")$rds_self)
saveRDS(sub, child$rds_self)
back <- readRDS(child$rds_self)
stopifnot(validate_folvex(back@misc$folvex),
          identical(back@misc$folvex$parent_id, "blood_h3"),
          identical(back@misc$processing_log[[2]]$n_cells, ncol(back)))
cat("Seurat object", back@misc$folvex$object_id, "with", ncol(back), "cells,",
    "derived from", back@misc$folvex$parent_id, "- valid:",
    validate_folvex(back@misc$folvex), "\n")
cat("Steps:", vapply(back@misc$processing_log, `[[`, "", "step"), "\n")
