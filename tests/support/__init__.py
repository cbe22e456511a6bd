"""Helpers shared by the test modules and the fuzz targets: reference formulas, webhook servers,
memory and fast-path measurements, hostile torch modes and small models. Fixtures are in
tests/conftest.py; no test module imports another."""
