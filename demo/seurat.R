# pbmc_small, the real PBMC data that SeuratObject ships, as Seurat objects:
# two samples merged, the merged object taken through Seurat's analysis one
# line per step (logged() runs each and logs it), a cluster subset with a
# derived record,
# a conversion to SingleCellExperiment, Seurat's own command log brought in,
# and the project saved and checked.
suppressPackageStartupMessages({
  library(Tolvane)
  library(Seurat)
})
data("pbmc_small", package = "SeuratObject")

project <- file.path(tempdir(), "tolvane-seurat")
unlink(project, recursive = TRUE)
dir.create(project)
at <- function(name) file.path(project, paste0(name, ".rds"))

# The groups g1 and g2 of pbmc_small stand for two samples, each a Seurat
# object with a record of its own.
counts <- GetAssayData(pbmc_small, slot = "counts")
samples <- lapply(c("g1", "g2"), function(group) {
  cells <- colnames(pbmc_small)[pbmc_small$groups == group]
  x <- CreateSeuratObject(counts[, cells], project = group)
  folvex(x) <- build_folvex(
    paste0("pbmc_", group), at(paste0("pbmc_", group)), species = "human",
    tissue = "peripheral blood", condition = "healthy",
    project = "pbmc-demo", researcher = "A. Researcher", date = Sys.Date(),
    notes = paste("cells of group", group),
    extra_keys = "group", extra_values = group
  )
  x <- log_step(x, "create", list(source = "SeuratObject::pbmc_small",
                                  group = group))
  save_dataset(x, at(paste0("pbmc_", group)))
})

# merge() drops the records; logged() gives the merged object one that
# names both samples, and starts its log with their logs. Saving it
# registers it in both saved samples.
g1 <- samples[[1]]
g2 <- samples[[2]]
pbmc <- logged(merge(g1, g2), object_id = "pbmc_merged",
               rds_self = at("pbmc_merged"))

min_features <- 30
pbmc <- pbmc |> subset(subset = nFeature_RNA >= min_features) |> logged()
pbmc <- logged(NormalizeData(pbmc, verbose = FALSE))
pbmc <- logged(FindVariableFeatures(pbmc, nfeatures = 100, verbose = FALSE))
pbmc <- logged(ScaleData(pbmc, verbose = FALSE))
pbmc <- logged(RunPCA(pbmc, npcs = 10, verbose = FALSE))
pbmc <- logged(FindNeighbors(pbmc, dims = 1:10, verbose = FALSE))
pbmc <- logged(FindClusters(pbmc, resolution = 0.8, verbose = FALSE))
pbmc <- save_dataset(pbmc, at("pbmc_merged"))
cat("The merged samples after their analysis:\n")
print(provenance(pbmc))
if (interactive()) plot_log(pbmc)

# The first cluster as a dataset of its own; saving it registers it in the
# saved parent.
cluster0 <- logged(subset(pbmc, idents = "0"),
                   object_id = "pbmc_merged_cluster0",
                   notes = "cluster 0 of the merged samples")
cluster0 <- save_dataset(cluster0, at("pbmc_merged_cluster0"))

# A conversion carries the provenance over; saved beside the original, the
# copy is a dataset of its own.
if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
  sce <- suppressWarnings(logged(as.SingleCellExperiment(cluster0),
                                 object_id = "pbmc_merged_cluster0_sce"))
  sce <- save_dataset(sce, at("pbmc_merged_cluster0_sce"))
  cat(sprintf("\nAs a SingleCellExperiment: %s,\n  from %s, %d log entries\n",
              folvex(sce)$object_id, folvex(sce)$parent_id,
              length(processing_log(sce))))
}

# Seurat's own command log of pbmc_small, analysed in 2018, as log entries.
cat("\nThe commands run on pbmc_small before it was shipped:\n")
print(log_table(log_from_seurat_commands(pbmc_small)))

catalog <- folvex_catalog(project)
cat(sprintf("\nLineage problems: %d\n", nrow(check_lineage(catalog))))
lineage_tree(catalog)
if (interactive() && requireNamespace("igraph", quietly = TRUE)) {
  plot_lineage(catalog)
}
