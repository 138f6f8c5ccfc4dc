# Draws man/figures/log.png, the README's picture of a processing log: the
# real PBMC data that SeuratObject ships, through a quality filter, a gene
# filter, normalisation, variable features (the features each step used
# drawn apart from the genes), scaling, PCA and the subset of one cluster.
#
#   Rscript tools/log-figure.R        (from the repository root)
suppressPackageStartupMessages({
  library(Tolvane)
  library(Seurat)
})

x <- SeuratObject::pbmc_small
folvex(x) <- build_folvex("pbmc_small", "pbmc_small.rds", species = "human",
                          tissue = "peripheral blood")
x <- log_step(x, "load")
x <- subset(x, subset = nFeature_RNA >= 50)
x <- log_step(x, "qc_filter_cells", list(min_genes = 50))
detected <- Matrix::rowSums(GetAssayData(x, slot = "counts") > 0)
x <- x[detected >= 5, ]
x <- log_step(x, "filter_genes", list(min_cells = 5))
x <- NormalizeData(x, normalization.method = "LogNormalize", verbose = FALSE)
x <- log_step(x, "normalize", list(method = "LogNormalize", scale = 1e4))
x <- FindVariableFeatures(x, nfeatures = 100, verbose = FALSE)
# the features the step chose, apart from the genes the object holds
features_step <- function(x, step, params, n_features) {
  if ("n_features" %in% names(formals(log_step))) {
    log_step(x, step, params, n_features = n_features)
  } else {
    log_step(x, step, c(params, list(.tolvane = list(n_features = n_features))))
  }
}
x <- features_step(x, "find_variable_features", list(method = "vst", n = 100),
                   length(VariableFeatures(x)))
x <- ScaleData(x, verbose = FALSE)
x <- features_step(x, "scale_data", list(features = "variable"),
                   length(VariableFeatures(x)))
x <- RunPCA(x, npcs = 10, verbose = FALSE)
x <- features_step(x, "run_pca", list(npcs = 10), length(VariableFeatures(x)))
x <- subset(x, idents = "0")
x <- log_step(x, "subset_cluster_0", list(ident = "0"))

out <- file.path("man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)
tmp <- tempfile("log-", tmpdir = out, fileext = ".png")
grDevices::png(tmp, width = 900, height = 620, res = 120)
plot_log(x)
grDevices::dev.off()
file.rename(tmp, file.path(out, "log.png"))
print(log_table(x))
print(provenance(x))
