# A SingleCellExperiment that carries its folvex record and processing log
# in its metadata through quality control, normalisation and a subset; the
# subset gets its own derived record, registered in its parent's. Both
# objects are saved with saveRDS and read back.
suppressPackageStartupMessages({
  library(Tolvane)
  library(SingleCellExperiment)
  library(scuttle)
})

# Simulated counts: 1,000 genes by 500 cells of two types, T and B cells,
# with a few damaged cells of low coverage.
set.seed(7)
n_genes <- 1000
n_cells <- 500
cell_type <- sample(c("T", "B"), n_cells, replace = TRUE)
base <- rgamma(n_genes, shape = 0.5, rate = 0.5)
markers <- list(T = 1:20, B = 21:40)
means <- outer(base, rep(1, n_cells))
for (type in names(markers)) {
  means[markers[[type]], cell_type == type] <- means[markers[[type]], cell_type == type] * 8
}
coverage <- ifelse(runif(n_cells) < 0.04, 0.05, 1)
counts <- matrix(rpois(n_genes * n_cells, means * rep(coverage, each = n_genes)),
                 n_genes, n_cells,
                 dimnames = list(sprintf("gene%04d", 1:n_genes),
                                 sprintf("cell%03d", 1:n_cells)))

dir <- file.path(tempdir(), "tolvane-singlecell")
dir.create(dir, showWarnings = FALSE)
rds_all <- file.path(dir, "lymph_m7.rds")
rds_t <- file.path(dir, "lymph_m7_tcells.rds")

sce <- SingleCellExperiment(assays = list(counts = counts),
                            colData = DataFrame(cell_type = cell_type))
metadata(sce)$folvex <- build_folvex(
  "lymph_m7", rds_all, animal_id = "M7", species = "mouse", sex = "M",
  age = "12w", condition = "infected", tissue = "lymph node",
  project = "immune-atlas", researcher = "A. Researcher",
  date = "2026-12-01", notes = "simulated counts",
  extra_keys = "platform", extra_values = "10x v3"
)
metadata(sce)$processing_log <- list()

# Appends an entry for a step with the object's current counts.
log_step <- function(x, step, params = list()) {
  metadata(x)$processing_log <- append_log_entry(
    metadata(x)$processing_log,
    build_log_entry(step, ncol(x), nrow(x), params)
  )
  x
}
sce <- log_step(sce, "create", list(source = "simulated"))

# Per-cell quality control: drop cells with outlying library size or number
# of detected genes.
sce <- addPerCellQCMetrics(sce)
qc <- quickPerCellQC(colData(sce), nmads = 3)
sce <- sce[, !qc$discard]
sce <- log_step(sce, "qc_filter", list(method = "quickPerCellQC", nmads = 3,
                                       discarded = sum(qc$discard)))

# Genes seen in too few cells.
min_cells <- 5
sce <- sce[rowSums(counts(sce) > 0) >= min_cells, ]
sce <- log_step(sce, "gene_filter", list(min_cells = min_cells))

# Normalisation: library-size factors, log2 of normalised counts.
sce <- logNormCounts(sce)
sce <- log_step(sce, "normalize", list(method = "logNormCounts",
                                       pseudo_count = 1))

# The T cells become an object of their own, with a derived record.
tcells <- sce[, sce$cell_type == "T"]
metadata(tcells)$folvex <- derive_folvex(metadata(sce)$folvex, "lymph_m7_tcells",
                                         rds_t, notes = "T cells only")
tcells <- log_step(tcells, "subset", list(cell_type = "T"))
metadata(sce)$folvex <- register_child(metadata(sce)$folvex, metadata(tcells)$folvex)

saveRDS(sce, rds_all)
saveRDS(tcells, rds_t)

# Read both back and check them.
sce_back <- readRDS(rds_all)
t_back <- readRDS(rds_t)
parent <- metadata(sce_back)$folvex
child <- metadata(t_back)$folvex
stopifnot(
  validate_folvex(parent), validate_folvex(child),
  identical(child$parent_id, parent$object_id),
  identical(child$rds_parent, parent$rds_self),
  child$object_id %in% parent$children,
  identical(metadata(t_back)$processing_log[[5]]$n_cells, ncol(t_back))
)

show_log <- function(x) {
  log <- metadata(x)$processing_log
  print(data.frame(
    step = vapply(log, `[[`, "", "step"),
    cells = vapply(log, `[[`, 0L, "n_cells"),
    genes = vapply(log, `[[`, 0L, "n_genes"),
    params = vapply(log, function(e) paste(names(e$params),
                                           vapply(e$params, format, ""),
                                           sep = "=", collapse = " "), "")
  ), row.names = FALSE)
}
cat("Parent", parent$object_id, "- valid:", validate_folvex(parent),
    "- children:", paste(parent$children, collapse = ", "), "\n")
show_log(sce_back)
cat("\nChild", child$object_id, "- valid:", validate_folvex(child),
    "- parent:", child$parent_id, "- lineage:", paste(child$lineage, collapse = " > "),
    "- tissue:", child$tissue, "\n")
show_log(t_back)
