# pbmc_small, the real PBMC data that SeuratObject ships, as Seurat objects:
# two samples merged, the merged object taken through Seurat's analysis with
# one line of bookkeeping per step, a cluster subset with a derived record,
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

# merge() drops the records; merge_provenance() gives the merged object one
# that names both samples, and starts its log with their logs.
pbmc <- merge(samples[[1]], samples[[2]])
pbmc <- merge_provenance(pbmc, samples, "pbmc_merged", at("pbmc_merged"))
for (sample in samples) {
  update_folvex(folvex(sample)$rds_self,
                function(r) register_child(r, folvex(pbmc)))
}

pbmc <- subset(pbmc, subset = nFeature_RNA >= 30)
pbmc <- log_step(pbmc, "qc_filter", list(min_features = 30))
pbmc <- NormalizeData(pbmc, verbose = FALSE)
pbmc <- log_step(pbmc, "normalize", list(method = "LogNormalize",
                                         scale_factor = 1e4))
pbmc <- FindVariableFeatures(pbmc, nfeatures = 100, verbose = FALSE)
pbmc <- log_step(pbmc, "variable_features", list(method = "vst",
                                                 nfeatures = 100))
pbmc <- ScaleData(pbmc, verbose = FALSE)
pbmc <- log_step(pbmc, "scale")
pbmc <- RunPCA(pbmc, npcs = 10, verbose = FALSE)
pbmc <- log_step(pbmc, "pca", list(npcs = 10))
pbmc <- FindNeighbors(pbmc, dims = 1:10, verbose = FALSE)
pbmc <- log_step(pbmc, "neighbors", list(dims = 1:10))
pbmc <- FindClusters(pbmc, resolution = 0.8, verbose = FALSE)
pbmc <- log_step(pbmc, "cluster", list(resolution = 0.8,
                                       n_clusters = nlevels(Idents(pbmc))))
pbmc <- save_dataset(pbmc, at("pbmc_merged"))
cat("The merged samples after their analysis:\n")
print(provenance(pbmc))
if (interactive()) plot_log(pbmc)

# The first cluster as a dataset of its own, registered in the saved parent.
cluster0 <- subset(pbmc, idents = "0")
folvex(cluster0) <- derive_folvex(folvex(pbmc), "pbmc_merged_cluster0",
                                  notes = "cluster 0 of the merged samples")
cluster0 <- log_step(cluster0, "subset", list(cluster = "0"))
cluster0 <- save_dataset(cluster0, at("pbmc_merged_cluster0"))
update_folvex(at("pbmc_merged"),
              function(r) register_child(r, folvex(cluster0)))

# A conversion keeps the provenance only when it is transferred.
if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
  sce <- transfer_provenance(cluster0, as.SingleCellExperiment(cluster0))
  cat(sprintf("\nAs a SingleCellExperiment: %s, %d log entries\n",
              folvex(sce)$object_id, length(processing_log(sce))))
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
