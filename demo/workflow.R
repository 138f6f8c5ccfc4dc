# The bookkeeping of one dataset from its first step to a saved project: a
# folvex record and a processing log kept inside a SingleCellExperiment,
# saved with the data, read back without it, updated in place, and checked
# across the project.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
  library(scuttle)
})

# The real PBMC counts that SeuratObject ships (230 genes, 80 cells), or
# scuttle's simulated ones of the same size when SeuratObject is missing.
if (requireNamespace("SeuratObject", quietly = TRUE)) {
  id <- "pbmc_small"
  origin <- "SeuratObject::pbmc_small"
  counts <- SeuratObject::GetAssayData(SeuratObject::pbmc_small, slot = "counts")
} else {
  id <- "mock_cells"
  origin <- "scuttle::mockSCE"
  counts <- counts(mockSCE(ncells = 80, ngenes = 230))
}

project <- file.path(tempdir(), "tolvane-workflow")
unlink(project, recursive = TRUE)
dir.create(project)
path <- file.path(project, paste0(id, ".rds"))

sce <- SingleCellExperiment(assays = list(counts = counts))
folvex(sce) <- build_folvex(
  id, path, species = "human", tissue = "peripheral blood",
  project = "tolvane-demo", researcher = "A. Researcher", date = Sys.Date(),
  notes = paste("counts from", origin)
)
sce <- log_step(sce, "create", list(source = origin))

# Quality control and normalisation, one line of bookkeeping each.
sce <- addPerCellQCMetrics(sce)
sce <- sce[, sce$detected >= 30]
sce <- log_step(sce, "qc_filter", list(min_detected = 30))
sce <- logNormCounts(sce)
sce <- log_step(sce, "normalize", list(method = "logNormCounts"))

# Save the data with its record and log, and read the record back alone.
sce <- save_dataset(sce, path)
record <- read_folvex(path)
cat(sprintf("Saved %s (%s %s) to %s\n", record$object_id, record$species,
            record$tissue, basename(record$rds_self)))

# A subset of the cells with the most genes detected, saved as a dataset of
# its own and registered in the saved parent's record without writing the
# parent's data again.
deep <- sce[, sce$detected >= 50]
folvex(deep) <- derive_folvex(folvex(sce), paste0(id, "_deep"),
                              notes = "cells with at least 50 genes detected")
deep <- log_step(deep, "subset", list(min_detected = 50))
deep <- save_dataset(deep, file.path(project, paste0(id, "_deep.rds")))
update_folvex(path, function(r) register_child(r, folvex(deep)))

# The project: every saved dataset, and the problems of its lineage (none).
catalog <- folvex_catalog(project)
cat("\nProject catalog:\n")
print(catalog[, c("object_id", "parent_id", "last_step", "last_n_cells",
                  "last_n_genes")], row.names = FALSE)
problems <- check_lineage(catalog)
cat(sprintf("\nLineage problems: %d\n", nrow(problems)))
lineage_tree(catalog)

cat("\nThe saved parent, read back with its current record and log:\n")
print(provenance(read_dataset(path)))
