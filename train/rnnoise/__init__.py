"""Training side of the RNNoise engine: the network in PyTorch, its 8-bit weight table,
and a numpy model of the quantised network exactly as the C++ engine runs it."""
