// Keeps the support archive non-empty while no helper source exists.
