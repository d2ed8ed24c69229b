# Installing the package for algorithm authors: filled in with the metering pass.
