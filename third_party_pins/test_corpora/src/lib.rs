// Only a target for cargo to fetch the dependencies of.
