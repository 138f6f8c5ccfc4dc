# A saved project of ten datasets made from pbmc_small (the real PBMC data
# that SeuratObject ships), for the report's tests: two samples (the
# dataset's groups g1 and g2), their QC subsets, a merge of the two, its
# normalised and clustered child, one subset per cluster and, below cluster
# 1, a T-cell subset that was never registered in its parent (the one
# broken link). Returns dir.
report_project <- function(dir) {
  skip_if_not_installed("SeuratObject")
  pbmc <- SeuratObject::pbmc_small
  path <- function(id) file.path(dir, paste0(id, ".rds"))
  save <- function(x, register = TRUE) {
    save_dataset(x, path(folvex(x)$object_id), register = register)
  }
  register <- function(parent, child) {
    update_folvex(path(parent), function(r) register_child(r, folvex(child)))
  }
  derive <- function(x, parent, id, notes = NA_character_) {
    folvex(x) <- derive_folvex(folvex(parent), id, path(id), notes = notes)
    x
  }
  group <- as.character(pbmc$groups)
  samples <- lapply(c("g1", "g2"), function(g) {
    x <- subset(pbmc, cells = colnames(pbmc)[group == g])
    id <- paste0("pbmc_", g)
    folvex(x) <- build_folvex(id, path(id), species = "human", tissue = "blood",
                              condition = "healthy donor", project = "PBMC atlas",
                              researcher = "A. Lovelace", date = "2026-12-01",
                              extra_keys = "batch", extra_values = toupper(g))
    x <- log_step(x, "load", list(source = "SeuratObject::pbmc_small", group = g))
    save(x)
  })
  qc <- lapply(samples, function(s) {
    keep <- s$nFeature_RNA >= 40
    x <- derive(subset(s, cells = colnames(s)[keep]), s,
                paste0(folvex(s)$object_id, "_qc"))
    x <- log_step(x, "qc_filter", list(min_features = 40L, max_percent_mt = 5,
                                       method = "fixed thresholds"))
    x <- save(x)
    register(folvex(s)$object_id, x)
    x
  })
  merged <- suppressWarnings(merge(qc[[1]], qc[[2]]))
  merged <- merge_provenance(merged, qc, "pbmc_merged", path("pbmc_merged"))
  merged <- save(merged)
  for (q in qc) register(folvex(q)$object_id, merged)

  norm <- derive(merged, merged, "pbmc_clustered",
                 notes = "normalised, 20 PCs, Louvain clusters at resolution 1")
  norm <- log_step(norm, "NormalizeData", list(
    normalization.method = "LogNormalize", scale.factor = 10000, margin = 1L))
  norm <- log_step(norm, "FindVariableFeatures", list(
    selection.method = "vst", nfeatures = 20L, loess.span = 0.3,
    .tolvane = list(call = "FindVariableFeatures(x, nfeatures = 20)",
                    package = "Seurat", n_features = 20L)))
  norm <- log_step(norm, "ScaleData", list(vars.to.regress = character(),
                                           do.center = TRUE, scale.max = 10))
  norm <- log_step(norm, "RunPCA", list(npcs = 20L, features = SeuratObject::VariableFeatures(pbmc)[1:20],
                                        seed.use = 42L))
  norm <- log_step(norm, "FindNeighbors", list(dims = 1:20, k.param = 20L))
  norm <- log_step(norm, "FindClusters", list(resolution = 1, algorithm = "louvain",
                                              random.seed = 0L))
  norm <- save(norm)
  register("pbmc_merged", norm)

  cluster <- as.character(norm$RNA_snn_res.1)
  subsets <- lapply(sort(unique(cluster)), function(k) {
    x <- derive(subset(norm, cells = colnames(norm)[cluster == k]), norm,
                paste0("pbmc_cluster_", k))
    x <- log_step(x, "subset_cluster", list(resolution = 1, cluster = k))
    x <- save(x)
    register("pbmc_clustered", x)
    x
  })
  c1 <- subsets[[2]]
  t_cells <- derive(subset(c1, cells = colnames(c1)[seq_len(ceiling(ncol(c1) / 2))]),
                    c1, "pbmc_cluster_1_t_cells", notes = "CD3D and CD3E positive cells")
  t_cells <- log_step(t_cells, "subset_markers", list(markers = c("CD3E", "CD3D"),
                                                      min_expression = 0.5))
  # saved without registering itself in its parent: the broken link
  save(t_cells, register = FALSE)
  dir
}
