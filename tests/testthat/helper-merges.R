# Merges of merges on pbmc_small, as a user writes them with logged().

# Both container packages attached for the rest of the calling test, as a
# user who loads both has them.
attach_containers <- function(env = parent.frame()) {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  suppressPackageStartupMessages({
    withr::local_package("SeuratObject", .local_envir = env)
    withr::local_package("SingleCellExperiment", .local_envir = env)
  })
}

# pbmc_small's two halves as samples, merged, the odd and even cells of
# the merge taken apart and merged again, and a part of that: a list of the
# last three, made through logged() on Seurat objects.
remerged_pbmc <- function() {
  skip_if_not_installed("Seurat")
  attach_containers()
  pbmc <- pbmc_seurat()
  s1 <- with_provenance(pbmc[, 1:40], "pbmc_s1", species = "human")
  s2 <- with_provenance(pbmc[, 41:80], "pbmc_s2", species = "human")
  merged <- logged(merge(s1, s2, add.cell.ids = c("A", "B")),
                   object_id = "pbmc_merged", rds_self = "pbmc_merged.rds")
  odd <- colnames(merged)[seq(1, 80, 2)]
  even <- colnames(merged)[seq(2, 80, 2)]
  g1 <- logged(subset(merged, cells = odd), object_id = "pbmc_g1")
  g2 <- logged(subset(merged, cells = even), object_id = "pbmc_g2")
  g12 <- logged(merge(g1, g2), object_id = "pbmc_g12")
  part <- logged(subset(g12, cells = colnames(g12)[1:10]),
                 object_id = "pbmc_g12_part")
  list(g1 = g1, g12 = g12, part = part)
}
