#!/usr/bin/env sh
# Prints the number of cores this process may run on. GNU nproc also honours
# OMP_NUM_THREADS and OMP_THREAD_LIMIT, which the test scripts set to 1 for
# ATen's thread pool; they must not decide how many jobs build or test.
exec env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc
