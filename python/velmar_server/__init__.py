"""Serving-side pieces of velmar: delivery of monitor results."""
