test_that("balanced blocks cover every row once, in order, and shrink towards single rows", {
  for (case in list(c(1, 4), c(5, 2), c(100, 4), c(1600, 64), c(7, 1), c(3, 8))) {
    size <- case[1]
    workers <- case[2]
    blocks <- balanced_blocks(size, workers, "user_fitness")
    label <- sprintf("%d rows on %d workers", size, workers)
    expect_identical(as.double(unlist(blocks)), as.double(seq_len(size)), label = label)
    sizes <- lengths(blocks)
    # Never growing, and none larger than a share of the rows left.
    expect_true(all(diff(sizes) <= 0), label = label)
    if (workers > 1) {
      expect_lte(sizes[1], max(1, ceiling(size / (2 * workers))), label = label)
    }
    if (workers > 1 && size >= 2 * workers) {
      expect_gt(length(blocks), workers, label = label)
      expect_identical(sizes[length(sizes)], 1L, label = label)
    }
  }
  # The built-in squared error costs the same for every row: one block a
  # worker.
  expect_identical(balanced_blocks(10, 3, "squared_error"), row_blocks(10, 3))
  # The partition depends on the rows and workers alone.
  expect_identical(balanced_blocks(250, 6, "user_fitness"),
                   balanced_blocks(250, 6, "user_fitness"))
})

test_that("factored blocks cover every row once in batches of equal blocks, fewer for rows of less spread", {
  for (case in list(c(100, 4, 0.57), c(54, 4, 0.6), c(7, 3, 1), c(1600, 64, 0.2), c(3, 8, 0.5))) {
    label <- sprintf("%d rows on %d workers, spread %g", case[1], case[2], case[3])
    for (ahead in 1:2) {
      blocks <- factored_blocks(case[1], case[2], case[3], smallest = 2, ahead = ahead)
      expect_identical(as.double(unlist(blocks)), as.double(seq_len(case[1])), label = label)
      sizes <- lengths(blocks)
      expect_true(all(diff(sizes) <= 0), label = label)
      # One block per worker a batch, all of a batch's blocks alike but the
      # very last.
      first <- sizes[seq_len(min(case[2], length(sizes)))]
      expect_identical(length(unique(first[-length(first)])) <= 1, TRUE, label = label)
      marks <- attr(blocks, "ahead")
      if (ahead == 1) {
        expect_null(marks)
      } else {
        expect_length(marks, length(blocks))
        # Only a block as large as the one before its batch goes ahead.
        expect_true(all(sizes[which(marks)] == sizes[which(marks) - case[2]]), label = label)
      }
    }
  }
  even <- lengths(factored_blocks(100, 4, 0.05))
  uneven <- lengths(factored_blocks(100, 4, 1))
  expect_gt(even[1], uneven[1])
  expect_lt(length(even), length(uneven))
  # The same partition for the same rows, workers and spread.
  expect_identical(factored_blocks(250, 6, 0.4, 3), factored_blocks(250, 6, 0.4, 3))
})

test_that("each kind of cluster is dispatched the way it can be read", {
  skip_child_processes(callr = FALSE)
  cl <- local_workers(1)
  expect_identical(dispatch_mode(cl), "socket")
  odd <- structure(list(structure(list(con = NULL), class = "othernode")),
                   class = c("othercluster", "cluster"))
  expect_identical(dispatch_mode(odd), "apply")
  skip_if_not_installed("mirai", "2.0.0")
  expect_identical(dispatch_mode(local_mirai_cluster(1)), "mirai")
})
