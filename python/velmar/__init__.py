"""velmar: watches a PyTorch network while it trains and serves."""

__version__ = "0.1.0"
