# SPDX-License-Identifier: GPL-3.0-or-later
# The adapter's RESET stage and target supply, simulated with ngspice: the levels and currents of
# the build, and the faults of the build that the check must catch. Left out without ngspice.
find_program(NGSPICE_PROGRAM ngspice)
if(NGSPICE_PROGRAM)
  set(hv_check ${PROJECT_SOURCE_DIR}/tests/hv_stage_check.sh)
  set(hv_netlist ${PROJECT_SOURCE_DIR}/doc/hv-stage.cir)
  add_test(NAME AdapterCircuit.LevelsAndCurrents COMMAND bash ${hv_check} ${hv_netlist})
  add_test(NAME AdapterCircuit.FaultsCaught COMMAND bash ${hv_check} --faults ${hv_netlist})
  set_tests_properties(AdapterCircuit.LevelsAndCurrents AdapterCircuit.FaultsCaught PROPERTIES
                       LABELS ngspice ENVIRONMENT NGSPICE=${NGSPICE_PROGRAM})
else()
  message(STATUS "ngspice not found: the adapter circuit tests are left out")
endif()
