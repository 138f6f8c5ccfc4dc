# The bookkeeping of one dataset from its first step to a saved project: a
# folvex record and a processing log kept inside a SingleCellExperiment,
# each analysis step one line that runs it and logs it, saved with the
# data, read back without it, and checked across the project.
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

# Quality control and normalisation: logged() runs each step as written and
# logs its name, arguments, package, version and counts.
sce <- logged(addPerCellQCMetrics(sce))
sce <- logged(sce[, sce$detected >= 30])
sce <- logged(logNormCounts(sce))

# Save the data with its record and log, and read the record back alone.
sce <- save_dataset(sce, path)
record <- read_folvex(path)
cat(sprintf("Saved %s (%s %s) to %s\n", record$object_id, record$species,
            record$tissue, basename(record$rds_self)))

# A subset of the cells with the most genes detected, a dataset of its own;
# saving it registers it in the saved parent's record without writing the
# parent's data again.
deep <- logged(sce[, sce$detected >= 50], object_id = paste0(id, "_deep"),
               notes = "cells with at least 50 genes detected")
deep <- save_dataset(deep, file.path(project, paste0(id, "_deep.rds")))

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
