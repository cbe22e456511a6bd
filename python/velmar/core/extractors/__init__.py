"""Signature extractors: turn a model into (S, Z) vectors."""
