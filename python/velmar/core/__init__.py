"""Core of velmar: the association monitor, the extractors and their helpers."""
