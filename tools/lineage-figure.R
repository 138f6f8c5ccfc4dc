# Draws man/figures/lineage.png, the lineage picture in the README, from a
# small project saved with save_dataset(): two animals, their subsets, a
# merge across animals, and two broken links for check_lineage() to find.
#   Rscript tools/lineage-figure.R      (from the repository root)
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
})
dir <- tempfile("project")
dir.create(dir)
old <- setwd(dir)
set.seed(1)
sce <- function(cells) {
  SingleCellExperiment(assays = list(counts = matrix(rpois(50 * cells, 2), 50, cells)))
}
save_child <- function(parent, id, path, cells = 1:20, register = TRUE) {
  x <- parent[, cells]
  folvex(x) <- derive_folvex(folvex(parent), id, path)
  x <- save_dataset(x, path)
  if (register) update_folvex(folvex(parent)$rds_self, function(r) register_child(r, folvex(x)))
  x
}
spleen <- sce(60)
folvex(spleen) <- build_folvex("spleen_m12", species = "mouse", tissue = "spleen")
spleen <- save_dataset(spleen, "spleen_m12.rds")
lymph <- sce(60)
folvex(lymph) <- build_folvex("lymph_m7", species = "mouse", tissue = "lymph node")
lymph <- save_dataset(lymph, "lymph_m7.rds")
spleen_qc <- save_child(spleen, "spleen_m12_qc", "spleen_m12_qc.rds", 1:50)
spleen_t <- save_child(spleen_qc, "spleen_m12_t", "spleen_m12_t.rds")
spleen_b <- save_child(spleen_qc, "spleen_m12_b", "spleen_m12_b.rds", 21:40)
lymph_qc <- save_child(lymph, "lymph_m7_qc", "lymph_m7_qc.rds", 1:50)
lymph_t <- save_child(lymph_qc, "lymph_m7_t", "lymph_m7_t.rds")
# a merge of the T cells of both animals
merged <- cbind(spleen_t, lymph_t)
S4Vectors::metadata(merged) <- list()
rec <- build_folvex("t_cells_merged", species = "mouse",
                    lineage = unique(c(folvex(spleen_t)$lineage, "spleen_m12_t",
                                       folvex(lymph_t)$lineage, "lymph_m7_t")))
rec$parent_ids <- c("spleen_m12_t", "lymph_m7_t")
rec$rds_parents <- c("spleen_m12_t.rds", "lymph_m7_t.rds")
folvex(merged) <- rec
merged <- save_dataset(merged, "t_cells_merged.rds")
for (p in c("spleen_m12_t.rds", "lymph_m7_t.rds")) {
  update_folvex(p, function(r) register_child(r, folvex(merged)))
}
# broken links: a subset never registered in its parent, and a subset
# whose parent's files were deleted
save_child(lymph_qc, "lymph_m7_b", "lymph_m7_b.rds", 21:40, register = FALSE)
tmp <- sce(30)
folvex(tmp) <- build_folvex("kidney_m4", species = "mouse")
tmp <- save_dataset(tmp, "kidney_m4.rds")
save_child(tmp, "kidney_m4_sub", "kidney_m4_sub.rds", register = FALSE)
unlink(c("kidney_m4.rds", "kidney_m4.folvex.rds"))

catalog <- folvex_catalog(".")
print(check_lineage(catalog))
lineage_tree(catalog)
setwd(old)
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[[1]] else file.path("man", "figures", "lineage.png")
grDevices::png(out, width = 900, height = 620, res = 110)
plot_lineage(catalog)
invisible(grDevices::dev.off())
