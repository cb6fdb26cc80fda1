# Real model fits with their data passed in through velmo()'s `...`, each
# against its known optimum: the least-squares fit of nls() (or, where nls
# has no self-starting model, the polished optimum of optim() from the
# reported parameters), and for the change point the exhaustive search over
# every whole-number position.
#
#   Rscript bench/fits.R [--seeds=1:5] [--no-report]
#
# A fit reaches its optimum when its objective is within 1e-4 of the known
# optimum's, relative to it. The table gives, over the seeds, how many
# reached it, the largest relative gap, the median evaluations and the
# median time of one fit (time_rounds(), one round per seed). The SIR fit
# needs the deSolve package and is left out without it.
source(file.path("bench", "report.R"))
suppressPackageStartupMessages(library(Velmo))

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit) == 0L) default else sub("^[^=]*=", "", hit[1])
}
seeds <- eval(parse(text = option("seeds", "1:5")))
report <- !"--no-report" %in% args

# Michaelis-Menten on the treated arm of Puromycin.
puromycin <- datasets::Puromycin[datasets::Puromycin$state == "treated", ]
michaelis_menten <- function(p, data) {
  sum((data$rate - p[["Vm"]] * data$conc / (p[["K"]] + data$conc))^2)
}

# The four-parameter logistic on the first run of DNase.
dnase <- datasets::DNase[datasets::DNase$Run == 1, ]
logistic4 <- function(p, data) {
  x <- log(data$conc)
  fitted <- p[["A"]] + (p[["B"]] - p[["A"]]) /
    (1 + exp((p[["xmid"]] - x) / p[["scal"]]))
  sum((data$density - fitted)^2)
}

# The bi-exponential on the first subject of Indometh.
indometh <- datasets::Indometh[datasets::Indometh$Subject == 1, ]
biexponential <- function(p, data) {
  fitted <- p[["A1"]] * exp(-exp(p[["lrc1"]]) * data$time) +
    p[["A2"]] * exp(-exp(p[["lrc2"]]) * data$time)
  sum((data$conc - fitted)^2)
}

# A two-component Gaussian mixture on the eruptions of faithful, by its
# negative log-likelihood.
mixture <- function(p, x) {
  -sum(log(p[["share"]] * stats::dnorm(x, p[["mu1"]], p[["sd1"]]) +
             (1 - p[["share"]]) * stats::dnorm(x, p[["mu2"]], p[["sd2"]])))
}

# The SIR model on the 1978 influenza outbreak at an English boarding
# school (763 boys; those confined to bed on days 3 to 14), by least
# squares on the infected.
boarding_school <- data.frame(
  day = 3:14,
  in_bed = c(25, 75, 227, 296, 258, 236, 192, 126, 71, 28, 11, 7)
)
sir_rhs <- function(t, y, p) {
  infection <- p[["beta"]] * y[["S"]] * y[["I"]] / 763
  list(c(S = -infection, I = infection - p[["gamma"]] * y[["I"]],
         R = p[["gamma"]] * y[["I"]]))
}
sir <- function(p, data) {
  out <- deSolve::ode(c(S = 762, I = 1, R = 0), c(0, data$day), sir_rhs, p,
                      method = "lsoda")
  sum((out[-1L, "I"] - data$in_bed)^2)
}

# A change in the mean of a series, at a whole-number position k.
set.seed(2024)
series <- c(rep(1, 28), rep(3, 22)) + stats::rnorm(50, sd = 0.7)
change_point <- function(p, y) {
  k <- p[["k"]]
  sum((y[seq_len(k)] - p[["a"]])^2) + sum((y[-seq_len(k)] - p[["b"]])^2)
}
change_point_optimum <- function(y) {
  sse <- vapply(2:49, function(k) {
    sum((y[1:k] - mean(y[1:k]))^2) + sum((y[-(1:k)] - mean(y[-(1:k)]))^2)
  }, 1)
  list(value = min(sse), k = (2:49)[which.min(sse)])
}

# The known optimum of an objective: optim()'s polish of nls()'s or a good
# start, as far as it goes.
polished <- function(f, start, ...) {
  # Outside the model's domain (a negative sd, say) a point is only worse.
  safe <- function(p, ...) {
    value <- suppressWarnings(f(p, ...))
    if (is.finite(value)) value else 1e300
  }
  value <- Inf
  par <- start
  repeat {
    fit <- stats::optim(par, safe, ..., method = "Nelder-Mead",
                        control = list(maxit = 5000, reltol = 1e-14))
    if (is.finite(value) && fit$value >= value - 1e-12 * abs(value)) break
    value <- fit$value
    par <- fit$par
  }
  list(value = value, par = par)
}

fits <- list(
  Puromycin = list(
    objective = michaelis_menten, data = list(data = puromycin),
    lower = c(Vm = 0, K = 0), upper = c(Vm = 500, K = 1),
    optimum = function() deviance(stats::nls(rate ~ Vm * conc / (K + conc),
                                             puromycin,
                                             start = list(Vm = 200, K = 0.1)))),
  DNase = list(
    objective = logistic4, data = list(data = dnase),
    lower = c(A = -1, B = 0, xmid = -2, scal = 0.1),
    upper = c(A = 1, B = 5, xmid = 5, scal = 5),
    optimum = function() deviance(stats::nls(density ~ SSfpl(log(conc), A, B, xmid, scal),
                                             dnase))),
  Indometh = list(
    objective = biexponential, data = list(data = indometh),
    lower = c(A1 = 0, lrc1 = -1, A2 = 0, lrc2 = -4),
    upper = c(A1 = 10, lrc1 = 3, A2 = 5, lrc2 = -1),
    optimum = function() deviance(stats::nls(conc ~ SSbiexp(time, A1, lrc1, A2, lrc2),
                                             indometh))),
  faithful = list(
    objective = mixture, data = list(x = datasets::faithful$eruptions),
    lower = c(share = 0.05, mu1 = 1, sd1 = 0.05, mu2 = 3, sd2 = 0.05),
    upper = c(share = 0.95, mu1 = 3, sd1 = 1, mu2 = 6, sd2 = 1),
    optimum = function() {
      polished(mixture, c(share = 0.35, mu1 = 2, sd1 = 0.25, mu2 = 4.3, sd2 = 0.4),
               x = datasets::faithful$eruptions)$value
    }),
  SIR = list(
    objective = sir, data = list(data = boarding_school), needs = "deSolve",
    lower = c(beta = 0.5, gamma = 0.05), upper = c(beta = 5, gamma = 1),
    optimum = function() {
      polished(sir, c(beta = 1.7, gamma = 0.45), data = boarding_school)$value
    }),
  `change point` = list(
    objective = change_point, data = list(y = series), integer = "k",
    lower = c(a = -5, b = -5, k = 2), upper = c(a = 10, b = 10, k = 49),
    optimum = function() change_point_optimum(series)$value)
)

rows <- list()
for (name in names(fits)) {
  fit <- fits[[name]]
  if (!is.null(fit$needs) && !requireNamespace(fit$needs, quietly = TRUE)) next
  known <- fit$optimum()
  runs <- list()
  for (seed in seeds) {
    args <- c(list(objective = fit$objective, lower = fit$lower, upper = fit$upper,
                   integer = fit$integer, max_evaluations = 40000,
                   generations = Inf, progress = FALSE), fit$data)
    times <- time_rounds(list(fit = quote({
      set.seed(seed)
      run <- do.call(velmo, args)
    })), rounds = 1)
    runs[[length(runs) + 1L]] <- list(
      gap = (run$best_fitness - known) / abs(known), evaluations = run$evaluations,
      seconds = times[1, 1], best = run$best)
  }
  gaps <- vapply(runs, `[[`, 1, "gap")
  best <- runs[[which.min(gaps)]]$best
  rows[[name]] <- data.frame(
    fit = name, optimum = signif(known, 8),
    reached = sprintf("%d of %d", sum(gaps <= 1e-4), length(gaps)),
    largest_gap = format_number(max(gaps), 2),
    evaluations = format_number(stats::median(vapply(runs, `[[`, 1, "evaluations")), 3),
    seconds = format_number(stats::median(vapply(runs, `[[`, 1, "seconds")), 3),
    # Each value on its own, so that a whole number shows as one.
    best = paste(names(best), vapply(best, format, "", digits = 7), sep = " = ",
                 collapse = ", ")
  )
}
table <- rows_table(rows)

if (report) {
  write_section("fits", c(
    "## Real fits",
    "",
    sprintf(paste0("`bench/fits.R`: each fit with its data passed through `...`, ",
                   "seeds %s, `max_evaluations = 40000`, against the optimum ",
                   "of nls() (Puromycin, DNase, Indometh), optim() polished to ",
                   "convergence (faithful, SIR) or the exhaustive search over ",
                   "the change point; reached is within 1e-4 of it, relative. ",
                   "Seconds: the median time of one fit (time_rounds(), one ",
                   "round per seed)."), deparse(seeds)),
    machine_line(),
    "",
    markdown_table(table)
  ))
}
