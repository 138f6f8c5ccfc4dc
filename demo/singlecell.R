# pbmc_small, the real PBMC data that SeuratObject ships, as a
# SingleCellExperiment: quality control and normalisation with scuttle, a
# subset of T cells with a derived record, two samples combined by cbind(),
# all saved into one project whose catalog and lineage are checked at the
# end. Every analysis step is one line: logged() runs it and logs it.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
  library(scuttle)
})
data("pbmc_small", package = "SeuratObject")

project <- file.path(tempdir(), "tolvane-singlecell")
unlink(project, recursive = TRUE)
dir.create(project)
at <- function(name) file.path(project, paste0(name, ".rds"))

sce <- SingleCellExperiment(
  assays = list(counts = SeuratObject::GetAssayData(pbmc_small, slot = "counts")),
  colData = pbmc_small[[]][, c("groups", "letter.idents")]
)
folvex(sce) <- build_folvex(
  "pbmc_small", at("pbmc_small"), species = "human",
  tissue = "peripheral blood", condition = "healthy", project = "pbmc-demo",
  researcher = "A. Researcher", date = Sys.Date(),
  notes = "SeuratObject's pbmc_small",
  extra_keys = "platform", extra_values = "10x Genomics"
)
sce <- log_step(sce, "create", list(source = "SeuratObject::pbmc_small"))

# Quality control: scuttle's outlier test, then a fixed threshold on the
# number of genes detected, and genes seen in too few cells.
sce <- logged(addPerCellQCMetrics(sce))
outlier <- quickPerCellQC(colData(sce), nmads = 3)$discard
sce <- logged(sce[, !outlier])
sce <- logged(sce[, sce$detected >= 30])
sce <- logged(sce[rowSums(counts(sce) > 0) >= 5, ])

# Normalisation: library-size factors, log2 of the normalised counts.
sce <- logged(logNormCounts(sce, pseudo.count = 1))
sce <- save_dataset(sce, at("pbmc_small"))

print(log_table(sce))
if (interactive()) plot_log(sce)

# The T cells (CD3D or CD3E detected) become a dataset of their own, with a
# record derived from the parent's; the parent is already saved, so saving
# the child registers it in the parent's sidecar alone.
is_t <- colSums(counts(sce)[c("CD3D", "CD3E"), ] > 0) > 0
tcells <- logged(sce[, is_t], object_id = "pbmc_small_tcells",
                 notes = "CD3D or CD3E detected")
tcells <- save_dataset(tcells, at("pbmc_small_tcells"))

# Two samples: the groups g1 and g2 of pbmc_small, each with its own record.
# cbind() keeps both records, which folvex() refuses to choose between;
# logged() gives the combination one record naming both parents (as
# merge_provenance() makes it), and saving it registers it in both.
samples <- lapply(c("g1", "g2"), function(group) {
  x <- sce[, sce$groups == group]
  folvex(x) <- build_folvex(
    paste0("pbmc_", group), species = "human", tissue = "peripheral blood",
    project = "pbmc-demo", researcher = "A. Researcher",
    notes = paste("cells of group", group),
    extra_keys = "group", extra_values = group
  )
  x <- log_step(x, "create", list(source = "SeuratObject::pbmc_small",
                                  group = group))
  save_dataset(x, at(paste0("pbmc_", group)))
})
g1 <- samples[[1]]
g2 <- samples[[2]]
refusal <- tryCatch(folvex(cbind(g1, g2)), error = conditionMessage)
cat("\nfolvex() of the cbind() of two samples:\n  ", refusal, "\n", sep = "")
combined <- logged(cbind(g1, g2), object_id = "pbmc_combined",
                   rds_self = at("pbmc_combined"))
combined <- save_dataset(combined, at("pbmc_combined"))
cat("\nThe combined samples' parents:\n")
print(folvex_parents(folvex(combined)), row.names = FALSE)

cat("\nThe T cells, read back from the project:\n")
print(provenance(read_dataset(at("pbmc_small_tcells"))))

# The project, from the sidecars alone.
catalog <- folvex_catalog(project)
cat(sprintf("\nLineage problems: %d\n", nrow(check_lineage(catalog))))
lineage_tree(catalog)
if (interactive() && requireNamespace("igraph", quietly = TRUE)) {
  plot_lineage(catalog)
}
