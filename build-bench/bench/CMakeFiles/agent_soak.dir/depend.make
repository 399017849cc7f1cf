# Empty dependencies file for agent_soak.
# This may be replaced when dependencies are built.
