# The layers of src/, lowest first, and what each may include besides itself.
# The build lists the sources per layer from here; the layer tests
# (tests/check_layers.cmake, tests/check_layer_symbols.cmake) check the rules.
set(TARVIK_LAYERS util proto tls core conn config http ops api)
set(TARVIK_LAYER_RULE_util "")
set(TARVIK_LAYER_RULE_proto util)
set(TARVIK_LAYER_RULE_tls util)
set(TARVIK_LAYER_RULE_core util proto tls)
set(TARVIK_LAYER_RULE_conn util proto core)
set(TARVIK_LAYER_RULE_config util proto core conn)
set(TARVIK_LAYER_RULE_http util proto core conn)
set(TARVIK_LAYER_RULE_ops util proto core conn)
set(TARVIK_LAYER_RULE_api util proto tls core conn config http ops)
