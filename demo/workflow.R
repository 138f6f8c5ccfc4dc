# A small single-cell analysis that carries its bookkeeping along: a folvex
# record for the dataset and a processing log with one entry per step, saved
# beside the data and read back.
library(Tolvane)

# Simulated counts: 2000 genes by 300 cells.
set.seed(20261220)
counts <- matrix(
  rpois(2000 * 300, lambda = rep(rgamma(2000, shape = 0.6, rate = 1), 300)),
  nrow = 2000,
  dimnames = list(paste0("gene", 1:2000), paste0("cell", 1:300))
)

dir <- file.path(tempdir(), "tolvane-demo")
dir.create(dir, showWarnings = FALSE)
rds <- file.path(dir, "spleen_m12.rds")

record <- build_folvex(
  "spleen_m12", rds,
  animal_id = "M12", species = "mouse", sex = "F", age = "10w",
  condition = "control", tissue = "spleen", project = "immune-atlas",
  researcher = "A. Researcher", date = "2026-12-01",
  notes = "simulated counts", lineage = "raw",
  extra_keys = c("platform", "batch"), extra_values = c("10x v3", "B1")
)
stopifnot(validate_folvex(record))

log <- list()
log_step <- function(log, step, counts, params = list()) {
  append_log_entry(log, build_log_entry(step, ncol(counts), nrow(counts), params))
}
log <- log_step(log, "load", counts, list(source = "simulated"))

# Quality control: drop cells with few detected genes, and rare genes.
min_genes <- 400
min_cells <- 5
counts <- counts[rowSums(counts > 0) >= min_cells,
                 colSums(counts > 0) >= min_genes]
log <- log_step(log, "filter", counts,
                list(min_genes = min_genes, min_cells = min_cells))

# Normalisation: counts per 10,000, log1p.
scale_factor <- 1e4
normalized <- log1p(t(t(counts) / colSums(counts)) * scale_factor)
log <- log_step(log, "normalize", counts,
                list(method = "log1p", scale_factor = scale_factor))

# Clustering: k-means on the first principal components of the most
# variable genes.
n_variable <- 200
n_pcs <- 10
k <- 4
variable <- head(order(apply(normalized, 1, var), decreasing = TRUE), n_variable)
pcs <- prcomp(t(normalized[variable, ]), rank. = n_pcs)$x
clusters <- kmeans(pcs, centers = k, nstart = 5)$cluster
log <- log_step(log, "cluster", counts,
                list(method = "kmeans", k = k, n_pcs = n_pcs,
                     n_variable_genes = n_variable))

# Save the data, and the record and log beside it.
saveRDS(list(counts = counts, normalized = normalized, clusters = clusters), rds)
saveRDS(record, sub("\\.rds$", ".folvex.rds", rds))
saveRDS(log, sub("\\.rds$", ".log.rds", rds))

# Read everything back.
data_back <- readRDS(rds)
record_back <- readRDS(sub("\\.rds$", ".folvex.rds", rds))
log_back <- readRDS(sub("\\.rds$", ".log.rds", rds))
stopifnot(validate_folvex(record_back), identical(record_back, record),
          identical(log_back, log),
          identical(ncol(data_back$counts), log_back[[4]]$n_cells))

cat(sprintf("Record %s for %s %s (animal %s)\n", record_back$object_id,
            record_back$species, record_back$tissue, record_back$animal_id))
cat(sprintf("  created %s, stored at %s, valid: %s\n", record_back$created,
            basename(record_back$rds_self), validate_folvex(record_back)))
extra <- record_back[-(1:18)]
cat(sprintf("  extra fields: %s\n",
            paste(names(extra), unlist(extra), sep = " = ", collapse = ", ")))

# The log as a table: text columns left-aligned, counts right-aligned, and
# the last column unpadded so that no line ends in spaces.
steps <- vapply(log_back, `[[`, "", "step")
cells <- vapply(log_back, `[[`, 0L, "n_cells")
genes <- vapply(log_back, `[[`, 0L, "n_genes")
params <- vapply(log_back, function(e) {
  p <- e$params
  paste(names(p), vapply(p, format, ""), sep = "=", collapse = " ")
}, "")
cat("Processing log:\n")
cat(paste0("  ", format(c("step", steps)), "  ",
           formatC(c("cells", cells), width = 5), "  ",
           formatC(c("genes", genes), width = 5), "  ",
           c("parameters", params), "\n"), sep = "")
cat(sprintf("Cluster sizes: %s cells\n",
            paste(tabulate(data_back$clusters), collapse = ", ")))
