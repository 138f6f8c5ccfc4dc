# Runs the README's R and Python blocks in order, in a temporary directory,
# and writes each R expression's printed output under it as "#>" lines, so
# that the output the README shows is what the code prints. Run from the
# repository's root against the installed package:
#
#   Rscript tools/readme.R            # rewrites README.md
#
# Python blocks run with the Python package on PYTHONPATH (python/), with
# TOLVANE_PYTHON or Debian's python3. Paths under the session's temporary
# directory are written as /tmp/RtmpXXXXXX (the directory the blocks run in
# as ~/analysis), and the output is wrapped at 80
# columns, as a reader's console would.

source(file.path("tests", "testthat", "helper-readme.R"))
options(width = 80, cli.width = 80, cli.num_colors = 1)
Sys.setenv(TZ = Sys.getenv("TZ", "UTC"))

readme <- "README.md"
lines <- readLines(readme, warn = FALSE)
python <- Sys.getenv("TOLVANE_PYTHON", "/usr/bin/python3")
python_path <- normalizePath(file.path("python"), mustWork = FALSE)

dir <- tempfile("readme")
dir.create(dir)
old <- setwd(dir)
env <- new.env(parent = globalenv())
temp_root <- dirname(tempdir())
session_temp <- normalizePath(tempdir())

shown <- function(text) {
  text <- gsub(normalizePath(dir), "~/analysis", text, fixed = TRUE)
  text <- gsub(session_temp, "/tmp/RtmpXXXXXX", text, fixed = TRUE)
  text <- gsub(tempdir(), "/tmp/RtmpXXXXXX", text, fixed = TRUE)
  ifelse(nzchar(text), paste("#>", text), "#>")
}

# One R block with its output: each expression's source lines, then what it
# printed.
render_r <- function(code) {
  code <- code[!grepl("^#>", code)]
  if (!length(code)) return(code)
  exprs <- parse(text = code, keep.source = TRUE)
  refs <- attr(exprs, "srcref")
  out <- character()
  done <- 0L
  for (i in seq_along(exprs)) {
    last <- refs[[i]][[3L]]
    out <- c(out, code[(done + 1L):last])
    done <- last
    printed <- utils::capture.output({
      res <- withVisible(eval(exprs[[i]], env))
      if (res$visible) print(res$value)
    }, type = "output")
    if (length(printed)) out <- c(out, shown(printed))
  }
  if (done < length(code)) out <- c(out, code[(done + 1L):length(code)])
  out
}

render_python <- function(code) {
  script <- tempfile("block", fileext = ".py")
  writeLines(code, script)
  res <- processx::run(python, script, wd = dir, error_on_status = FALSE,
                       stderr_to_stdout = TRUE,
                       env = c("current", PYTHONPATH = python_path))
  if (res$status != 0L) stop("a Python block failed:\n", res$stdout)
  code
}

blocks <- readme_blocks(lines)
out <- character()
done <- 0L
for (block in blocks) {
  first <- block$line
  last <- block$line + length(block$code) - 1L
  out <- c(out, lines[seq.int(done + 1L, first - 1L)])
  out <- c(out, if (block$lang == "r") render_r(block$code) else render_python(block$code))
  done <- max(last, first - 1L)
}
out <- c(out, lines[seq.int(done + 1L, length(lines))])
setwd(old)
writeLines(out, readme)
cat("README.md: ", length(blocks), " blocks run\n", sep = "")
