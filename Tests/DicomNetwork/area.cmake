# Network tests share their peers (Orthanc, storescp, wlmscpfs) per process: one ctest entry per suite.
# A suite added to this area must be listed here, or it does not run.
set(VEXALUMA_AREA_SUITES PacsUrl AssociationFile StorageScp PacsStore PacsRetrieve PacsLoad Worklist)
